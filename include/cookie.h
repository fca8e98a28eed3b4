/* HTTP cookies: the jar of one client connection (or of one server
 * request), the parser of Set-Cookie, Set-Cookie2 and Cookie header values,
 * the expiry of cookies whose lifetime has run out, and the writers of the
 * Cookie lines of a request and the Set-Cookie lines of a reply.
 *
 * The parser takes the attributes of RFC 2109 and RFC 2965 (Domain, Path,
 * Max-Age, Version, Secure, Discard) and passes over those that RFC 6265
 * servers send (Expires, HttpOnly, SameSite) without taking them for a
 * cookie.
 *
 * Threads: a jar belongs to the one thread that serves its connection. */
#ifndef ZORV_COOKIE_H
#define ZORV_COOKIE_H

#include <time.h>

#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct http_request_t;

/* cookie_t.flags */
#define COOKIE_FLAG_DISCARD 0x1
#define COOKIE_FLAG_SECURE 0x2
#define COOKIE_FLAG_DOMAIN 0x4 /* the Domain was given */
#define COOKIE_FLAG_TTL 0x8    /* a Max-Age was given */

typedef struct cookie_t {
    int version; /* Version attribute or leading "$Version"; 0 when none */
    int flags;   /* COOKIE_FLAG_ */
    time_t vp;   /* expiry on the program clock; 0: never expires */
    char *name, *value, *domain, *path; /* owned */
} cookie_t;

typedef struct cookiejar_t {
    pbuf_t *cookies; /* owned cookie_t, in order of arrival */
} cookiejar_t;

/* the field a value is stored into while parsing */
typedef enum cookie_field_t {
    COOKIE_INVALID = 0,
    COOKIE_NAME = 1,
    COOKIE_VALUE = 2,
    COOKIE_DOMAIN = 3,
    COOKIE_PATH = 4,
    COOKIE_TTL = 5,
    COOKIE_VERSION = 6,
    /* the value of an attribute that is read and passed over (SameSite,
     * Expires) */
    COOKIE_IGNORED = 7
} cookie_field_t;

cookiejar_t *cookiejar_create(void);
/* frees the jar and its cookies; NULL does nothing */
void cookiejar_free(cookiejar_t *jar);
void cookie_free(void *cookie);

/* Parses one header value into the jar, the request host and path being
 * those of the request the header belongs to (NULL taken as empty). A
 * malformed text ends the parse: the cookie under construction is dropped,
 * cookies completed before it stay, and the result is 0; 1 otherwise. */
int cookieparse(cookiejar_t *jar, const char *text, const char *requesthost,
                const char *requestpath);
/* Removes every cookie whose lifetime has run out on the program clock. */
void cookiejar_expire(cookiejar_t *jar);
/* Appends the Cookie header lines for the request's host and url. */
void cookie_appendformatted(cookiejar_t *jar, struct http_request_t *req, vbuf_t *out);
/* Appends the Set-Cookie header lines for the request's host (without its
 * port) and url; nothing when the request has no host. */
void cookie_appendformattedreply(cookiejar_t *jar, struct http_request_t *req, vbuf_t *out);
/* The cookie with exactly this domain, path and name, or NULL. */
cookie_t *cookiejar_find(cookiejar_t *jar, const char *domain, const char *path, const char *name);
/* Takes the cookie out of the jar and frees it. */
void cookiejar_remove(cookiejar_t *jar, cookie_t *cookie);
/* 1 when the cookie domain matches the host: the same text, or a longer
 * host that ends in the domain with no "." in the part before it. */
int cookie_domainmatch(const char *domain, const char *host);

ZORV_END_DECLS

#endif
