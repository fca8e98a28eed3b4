/* The Corvane peer cluster: gateway nodes that share user balances send
 * each other named PN counters over nng push/pull sockets, with a per-peer
 * AES key handed over under the peer's RSA key.
 *
 * Threads: the worker (one step over every peer each second) and nng's
 * receive thread (cvn_read_cb). Lock order: a node's state_lock before its
 * pn_lock; a peer's state_lock is taken alone (reports) or inside the
 * node's state_lock. The counter callback runs on the receive thread with
 * state_lock and pn_lock held: it must not wait for a thread that waits
 * for either while calling cvn_set_counter.
 *
 * Authentication: with a cluster secret (cvn_set_secret, 16 bytes or
 * more) every message ends with an "auth" field (12): an 8-byte
 * little-endian stamp in microseconds that strictly increases per sender,
 * then HMAC-SHA256 under the secret over every byte before the MAC. A
 * receiver checks it before it applies any field, so a host that merely
 * reaches the listener can neither become a peer nor move a counter.
 * Without a secret the cluster is unauthenticated and its port must be
 * firewalled. */
#ifndef ZORV_CORVANE_H
#define ZORV_CORVANE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct qap_oh_t qap_oh_t;

typedef enum cvn_field_t {
    CVN_FIELD_ME = 0,
    CVN_FIELD_PEER = 1,
    CVN_FIELD_RSA_KEY = 2,
    CVN_FIELD_I_HAVE_NO_RSA_KEY = 3,
    CVN_FIELD_AES_KEY = 4,
    CVN_FIELD_REQUEST_NEW_AES_KEY = 5,
    CVN_FIELD_SENDER_AES_DIGEST = 6,
    CVN_FIELD_RECIPIENT_AES_DIGEST = 7,
    CVN_FIELD_AES_INIT_VECTOR = 8,
    CVN_FIELD_ENCRYPTED_DATA = 9,
    CVN_FIELD_EMPTY = 10,
    CVN_FIELD_CREDIT = 11,
    CVN_FIELD_AUTH = 12
} cvn_field_t;

/* message ops */
#define CVN_OP_PLAIN 0
#define CVN_OP_KEY_OFFER 1
#define CVN_OP_KEY_CONFIRM 2
#define CVN_OP_ENCRYPTED 3
#define CVN_OP_INVALID_KEY 4

typedef enum cvn_state_t { CVN_STATE_RUNNING = 0, CVN_STATE_EXIT = 1 } cvn_state_t;

typedef enum cvn_peer_state_t {
    CVN_PEER_STATE_PROSPECT = 0,
    CVN_PEER_STATE_CONTACTED = 1,
    CVN_PEER_STATE_GREET_BACK = 2,
    CVN_PEER_STATE_ACTIVE = 3,
    CVN_PEER_STATE_SCHRODINGER = 4,
    CVN_PEER_STATE_ARNOLD = 5,
    CVN_PEER_STATE_TERMINATED = 6
} cvn_peer_state_t;

/* flags of a peer */
#define CVN_PEER_TRUSTED 0x01
#define CVN_PEER_PEERS_SENT 0x02
#define CVN_PEER_KEY_OFFERED 0x08
#define CVN_PEER_KEY_CONFIRMED 0x10
#define CVN_PEER_CONFIRM_DUE 0x20
#define CVN_PEER_UNKNOWN_KEY 0x40
#define CVN_PEER_INVALID_KEY 0x80
#define CVN_PEER_NO_RSA_KEY 0x100

/* flags of a counter value and of a CREDIT entry */
#define CVN_VALUE_CONFIRMATION 0x01
/* flags of an entry's send state towards one peer */
#define CVN_PN_CONFIRMED 0x01
#define CVN_PN_FORCE 0x02
/* merge results */
#define CVN_MERGE_GREW 0x01
#define CVN_MERGE_LOWER 0x02
#define CVN_PN_TOLERANCE 5e-5

#define CVN_AES_KEY_LEN 16
#define CVN_DIGEST_LEN 32
#define CVN_IV_LEN 16
#define CVN_CREDIT_ENTRY_LEN 24
#define CVN_AUTH_LEN 40 /* stamp (8) and HMAC-SHA256 (32) */
#define CVN_SECRET_MIN 16
#define CVN_MAX_SKEW_DEFAULT 30

typedef struct corvane_t corvane_t;
typedef struct cvn_peer_t cvn_peer_t;

typedef struct cvn_counter_value_t {
    const char *name;
    int32_t nodeid;
    uint32_t flags; /* CVN_VALUE_CONFIRMATION */
    double p;
    double n;
} cvn_counter_value_t;

typedef void (*cvn_counter_cb_t)(corvane_t *gn, const cvn_counter_value_t *value);

/* The reply of GETCORVANEINFO being built (filled by the credit module). */
typedef struct qap_gencorvaneinfo_t {
    int rc;
    time_t now;
    qap_oh_t *oh;
} qap_gencorvaneinfo_t;

/* ---- cluster secret --------------------------------------------------- */

/* The shared secret of the cluster (CORVANE_SECRET), for nodes started
 * afterwards; NULL or "" for none. A copy is kept; it is never logged. */
void cvn_set_secret(const char *secret);
/* Allowed distance of a message's stamp from the receiver's clock. */
void cvn_set_max_skew(int seconds);

/* ---- node --------------------------------------------------------------- */

/* cfg: "host:port[, rsa=private key file]"; listen_address: "host:port" or
 * NULL for the cfg address. NULL on failure (logged). */
corvane_t *cvn_init(const char *cfg, int32_t nodeid, const char *listen_address);
/* cfg: "host:port[, rsa=public key file]"; 0 or -1. */
int cvn_contact(corvane_t *gn, const char *cfg);
/* Stops the worker, drops messages that arrive meanwhile, frees it all and
 * clears *gn. */
void cvn_shutdown(corvane_t **gn);
/* How many nodes' socket closes cvn_shutdown left blocked in the socket
 * library; while any is, nng_fini would wait for it for ever. */
int cvn_closes_left_open(void);
int cvn_cluster_size(corvane_t *gn);
void cvn_generate_qap(corvane_t *gn, qap_gencorvaneinfo_t *info);
struct connectorthread_t;
/* GETCORVANEINFO: the cluster report added to oh (the credit module fills
 * a qap_gencorvaneinfo_t and calls cvn_generate_qap); its rc. */
int qap_gencorvaneinfo(struct connectorthread_t *ct, qap_oh_t *oh);
/* The URL the pull socket listens on, with the port nng chose when the
 * listen address asked for port 0; "" for NULL. Stays valid until
 * cvn_shutdown. */
const char *cvn_listen_url(corvane_t *gn);
/* The own URL sent in ME payloads. */
const char *cvn_own_url(corvane_t *gn);

/* ---- counters ------------------------------------------------------------ */

void cvn_set_counter(corvane_t *gn, const cvn_counter_value_t *value);
void cvn_set_counter_cb(corvane_t *gn, cvn_counter_cb_t func);
/* The stored sums of a node's entry of a counter: 0, or -1 when absent. */
int cvn_get_counter(corvane_t *gn, const char *name, int32_t nodeid, double *p, double *n);

/* ---- inspection (reports and tests) --------------------------------------- */

typedef struct cvn_peer_view_t {
    char url[256];
    int32_t nodeid;
    int flags;
    cvn_peer_state_t state;
    int has_public_key;
    time_t last_received; /* 0 = never */
} cvn_peer_view_t;

int cvn_peer_count(corvane_t *gn);
/* 0 and *out filled, -1 when there is no such peer */
int cvn_peer_view(corvane_t *gn, int index, cvn_peer_view_t *out);
/* index of the peer with that URL, -1 when none */
int cvn_peer_find(corvane_t *gn, const char *url);
const char *cvn_peer_state_name(int state);
const char *cvn_field_name(int field);
/* Messages dropped by the authentication check since start. */
long cvn_auth_drops(corvane_t *gn);
/* Runs one worker step over every peer now (tests drive the cluster with
 * it instead of waiting for the worker's second). */
void cvn_step(corvane_t *gn);
/* While held, the worker makes no steps (tests step with cvn_step). */
void cvn_worker_hold(corvane_t *gn, int hold);
/* Moves the recorded times of a peer's last data and last send back by
 * secs seconds (tests of the silence rule). */
void cvn_peer_age(corvane_t *gn, int index, int secs);

/* ---- wire helpers (shared with the counters and the tests) ------------- */

/* Size of the plaintext block that carries len bytes of fields. */
size_t cvn_block_size(size_t len);
/* AES-128-CBC with PKCS#7 padding; 0 or -1. out is replaced. */
int cvn_aes_crypt(int encrypt, const unsigned char key[CVN_AES_KEY_LEN],
                  const unsigned char iv[CVN_IV_LEN], const unsigned char *in, size_t inlen,
                  unsigned char **out, size_t *outlen);

ZORV_END_DECLS

#ifdef __cplusplus
#include <string>
#include <vector>

namespace corvane {

/* One field as written on the wire. */
void append_field(std::string &msg, int32_t number, const void *data, size_t len);
void append_i32(std::string &s, int32_t v);
void append_f64(std::string &s, double v);
int32_t get_i32(const unsigned char *p);
double get_f64(const unsigned char *p);
/* The plaintext block of an ENCRYPTED_DATA field holding fields. */
std::string make_block(const std::string &fields);
/* Encrypted traffic: an ENCRYPTED_DATA field plus its IV for the given
 * inner fields under key (IV drawn at random). */
int encrypt_fields(const unsigned char key[CVN_AES_KEY_LEN], const std::string &fields,
                   std::string &iv_out, std::string &ciphertext_out);
/* Appends the auth field for the message msg (op byte included) under
 * secret with the given stamp. */
void append_auth(std::string &msg, const std::string &secret, uint64_t stamp_us);
/* RSA-OAEP with a PEM public key: 0 or -1. */
int rsa_encrypt_pem(const std::string &pem, const unsigned char *in, size_t inlen,
                    std::string &out);

} // namespace corvane
#endif

#endif
