/* The mail-domain cache: per mail domain (and port) the mail hosts in
 * preference order with their addresses, cached for their DNS time to
 * live and handed out one after the other as connections fail, and the
 * per-domain limits of the DOMAIN sections (sessions at the same time,
 * mails per session and per minute, a hold after a failure).
 *
 * Domain names are compared without regard to case. Entries are made on
 * demand and stay until dns_destroy, so a pointer to one stays valid.
 *
 * Locks: the table lock guards making and ordering entries; each entry's
 * lock guards its counters and mail hosts, and the resolver runs under it,
 * so users of one domain wait for its look-up while other domains go on.
 * The two are held together only by dns_init and dns_destroy (table lock
 * first); dns_getlockeddomain takes the entry's lock after it has let go
 * of the table's.
 *
 * Each thread has its own resolver state, opened on first use and closed
 * by dns_cleanup_thread (the thread table calls it when a worker ends). */
#ifndef ZORV_DNS_H
#define ZORV_DNS_H

#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "errorfilter.h"
#include "mutex.h"
#include "pbuf.h"
#include "tcp.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct dynconf3_t dynconf3_t;

/* bit of domaininfo_t.flags */
#define DOMAININFO_FLAG_CONFIGURED 0x1

typedef struct mx_record_t {
    int prio;            /* MX preference, lower first */
    uint32_t rnd;        /* orders hosts of equal preference */
    time_t valid_until;  /* wall clock: made + time to live */
    char *name;          /* host name, owned */
    char *cname_value;   /* alias target found for the host, owned, or NULL */
    pbuf_t *a_records;   /* ip_record_t, owning, in the order found */
} mx_record_t;

typedef struct ip_record_t {
    struct sockaddr_storage addr; /* IPv4 or IPv6, port not set */
    mx_record_t *mx_record;       /* the host it belongs to */
} ip_record_t;

typedef struct domaininfo_t {
    char *domainname; /* as first asked for */
    mutex_t *lock;    /* guards everything below */
    pbuf_t *records;  /* mx_record_t, sorted by prio then rnd, owning */
    int flags;        /* DOMAININFO_FLAG_CONFIGURED: from a DOMAIN section;
                         set when the entry is made, never changed */
    int mailsthissession;
    int mailspersession; /* 0 or less: no limit */
    int mailsperminute;  /* 0 or less: no limit */
    int maxsessions;
    int sessions; /* raised by the connector framework under the lock */
    int retrytime;
    int entries; /* queued messages referring to the domain */
    time_t lookup;    /* program clock of the last request */
    time_t holduntil; /* program clock: no mail before this */
    error_filter_t *minute_filter; /* made when mailsperminute > 0 */
    vbuf_t port;                   /* port of the mail hosts, as text */
    /* the table's own ordering keys (with flags), fixed while the entry
     * is in the table and guarded by the table lock */
    time_t order_lookup;
    int order_sessions;
    int order_sessions_seen; /* sessions when last seen under the entry's
                                lock; read and written atomically */
} domaininfo_t;

/* Builds the table from the DOMAIN sections of the snapshot ("*": the
 * defaults of every domain); NULL uses the built-in defaults. Nothing when
 * the table exists. */
void dns_init(dynconf3_t *dc3);
void dns_destroy(void);

/* The entry of the domain and port (NULL or empty port: any entry of the
 * domain, else the default port), made with the defaults when missing;
 * returned locked. NULL for a NULL or empty name or before dns_init. */
domaininfo_t *dns_getlockeddomain(const char *domainname, const vbuf_t *port);
void dns_domainlock(domaininfo_t *d);
void dns_domainunlock(domaininfo_t *d);
/* entries + 1; the caller holds the lock */
void dns_usedomain(domaininfo_t *d);
/* entries - 1 under the lock */
void dns_releasedomain(domaininfo_t *d);
/* Ends one sending session; takes and releases the lock itself. */
void dns_domainrelease(domaininfo_t *d);
void dns_mailsent(domaininfo_t *d, time_t now);
/* Holds the domain for its retry time from now. */
void dns_pause(domaininfo_t *d);
/* 1 when a mail may go to the domain now; lock non-zero: takes the lock
 * itself, else the caller holds it. */
int dns_throttleok(domaininfo_t *d, int lock);

/* The best address of the domain into result (address without port, the
 * mail host's name and preference); 1 when one was found, else 0. */
int domain_get_first(domaininfo_t *d, zorv_ipaddr_t *result);
/* Drops the address in result (it failed) and stores the next; 1 or 0. */
int domain_get_next(domaininfo_t *d, zorv_ipaddr_t *result);
/* Drops the address in result without choosing another. */
void domain_remove_result(domaininfo_t *d, zorv_ipaddr_t *result);

/* Closes the calling thread's resolver state when it was opened. */
void dns_cleanup_thread(void);

/* The name server every thread's resolver asks instead of the system's:
 * a numeric IPv4 address and a port (0: 53). NULL returns to the system's
 * configuration. Takes effect at each thread's next query. 0, or -1 for an
 * address that is not numeric IPv4. */
int dns_set_nameserver(const char *ip, int port);

ZORV_END_DECLS

#endif
