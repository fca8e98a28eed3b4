/* Pending operations, sent-operation records and the adaptive send window
 * of an instance's session.
 *
 * Stand-in: the records and their creation and release are provided here
 * (src/connectorout.cpp); the send window, the writing of pending operations
 * and the adaptive window's measurements come with the module's own issue
 * and are declared for their callers. */
#ifndef ZORV_CONNECTOROUT_H
#define ZORV_CONNECTOROUT_H

#include <time.h>

#include "connector.h"
#include "profilingtype.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* oppending_t.flags */
#define OPPENDING_MESSAGE 0x1       /* a message operation: throttle and MSGDELAY */
#define OPPENDING_WANTS_RESPONSE 0x2 /* counts against the window */
#define OPPENDING_ACTIVITY 0x4      /* writing it sets the instance's lastop */
#define OPPENDING_FINISHES_ENTRY 0x8
#define OPPENDING_LOGIN 0x10
#define OPPENDING_LOGOUT 0x20

#define OPPENDING_BUFSIZE 4096

typedef struct oppending_t {
    int flags;
    int trn;
    time_t timestamp;
    unsigned long operation;
    qepdu_t *qepdu;               /* not owned */
    vbuf_t vbuf;                  /* over databuf */
    char databuf[OPPENDING_BUFSIZE];
} oppending_t;

/* opsent_t.flags */
#define OPSENT_LOGIN 0x1
#define OPSENT_LOGOUT 0x2

typedef struct opsent_t {
    int flags;
    int trn;
    time_t created;
    time_t expires;
    unsigned long operation;
    qepdu_t *qepdu; /* owned */
    profiling_t profdata;
} opsent_t;

#define CC_WINDOWSIZE_MAX 100

struct cc_windowsize_t {
    int ws;    /* 1 to 99 */
    int wsmax;
    int delta; /* +1 or -1 */
    int nops;
    int start_msecs;
    time_t start; /* 0: no period running */
    int mps[CC_WINDOWSIZE_MAX];
    int usage[CC_WINDOWSIZE_MAX];
};

oppending_t *oppending_create(void);
/* frees the operation and its bytes, not its part */
void oppending_free(void *op);
int ct_add_pending(connectorthread_t *ct, oppending_t *op);

ZORV_END_DECLS

#endif
