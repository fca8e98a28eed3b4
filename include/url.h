/* Addresses of peers written as URLs, with alternatives ("|"-separated,
 * failover or round robin) and a circuit breaker per address: a failed
 * address is paused for a time that doubles with each further failure (up
 * to 300 seconds) and halves with each success.
 *
 * An address is printed only through url_append_masked, which hides its
 * user information with zorv_mask_secret (util.h). */
#ifndef ZORV_URL_H
#define ZORV_URL_H

#include <time.h>

#include "mutex.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef enum url_circuit_state_t {
    URL_CIRCUIT_CLOSED = 0, /* usable */
    URL_CIRCUIT_OPEN = 1    /* paused */
} url_circuit_state_t;

#define URL_FLAG_ROUNDROBIN 0x1

/* first and shortest pause, and the longest one, in seconds */
#define URL_BLOCKED_MIN 10
#define URL_BLOCKED_MAX 300

typedef struct url_t {
    url_circuit_state_t circuit_state; /* guarded by lock */
    int ssl;                           /* 1 for "https://" */
    vbuf_t url;      /* the address after the scheme prefix */
    vbuf_t host;     /* without brackets for IPv6 */
    vbuf_t port;     /* the scheme's default when none is given */
    vbuf_t path;     /* "/" when none */
    vbuf_t username;
    vbuf_t password; /* never printed: see zorv_mask_secret */
    int flags;       /* URL_FLAG_ROUNDROBIN */
    int next_alternative; /* read and written atomically */
    pbuf_t *alternatives; /* owning, url_t elements; NULL without */
    mutex_t *lock;        /* guards circuit_state, blocked_for, blocked_until */
    int blocked_for;      /* current pause length in seconds */
    time_t blocked_until; /* end of the current pause, program clock */
} url_t;

/* 0 on success */
typedef int (*url_func_t)(url_t *url, void *arg);

/* NULL for NULL and for a bracketed IPv6 address followed by anything
 * other than ":" */
url_t *url_create(const char *address);
/* untyped so that it serves as a release function; NULL does nothing */
void url_free(void *url);
/* The address (or alternative) on which func succeeded, or NULL. */
url_t *url_perform(url_t *url, url_func_t func, void *arg);

/* Appends the address with the user information (user name and password
 * up to the "@" before the host part) of it and of each alternative
 * masked, also where a password holding "/" or "@" misleads the parser; an
 * "@" in the path stays. The user information of any further address
 * written after it ("name://" and on: joined by "|" without the leading "|"
 * of a list, or in a query) is masked too. Returns the vbuf's length. A
 * NULL address appends nothing. */
int url_append_masked(vbuf_t *v, const char *address);
/* Appends a free text (a configuration line, a value) in which every
 * white-space separated word that may carry an address with a password (a
 * ":" before an "@") is masked as url_append_masked masks it; a leading
 * keyword and "=" of such a word stay. Returns the vbuf's length. */
int url_append_masked_text(vbuf_t *v, const char *text);
/* Appends what an HTTP request to the address names in its Host header:
 * the host (in brackets when it is an IPv6 address) and, when the address
 * has a port other than its scheme's default (443 for "https://", else
 * 80), ":" and that port. Returns the vbuf's length. */
int url_append_hostheader(vbuf_t *v, const url_t *url);

ZORV_END_DECLS

#endif
