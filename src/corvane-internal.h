// The node, peer and counter records of the cluster, shared by its two
// modules (peers and worker; counters).
#ifndef ZORV_CORVANE_INTERNAL_H
#define ZORV_CORVANE_INTERNAL_H

#include <nng/nng.h>
#include <nng/supplemental/util/platform.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "corvane.h"

struct cvn_peer_info_t {
    std::string url;
    int32_t nodeid = 0;
    std::string rsa_key_public_pem;
    int flags = 0;
    EVP_PKEY *rsa_key_out = nullptr; // a peer's public key; our own key pair for the node
    std::string keyfile;             // the file the key came from, "" when none
    // a key read from the configuration is never replaced by one a message carries
    bool key_pinned = false;
    unsigned char aes_key_bytes_in[CVN_AES_KEY_LEN] = {};
    bool aes_key_in_set = false; // the peer handed us its key
    unsigned char aes_key_bytes_out[CVN_AES_KEY_LEN] = {};
    unsigned char aes_digest_in[CVN_DIGEST_LEN] = {};
    unsigned char aes_digest_out[CVN_DIGEST_LEN] = {};
};

struct cvn_time_t {
    time_t secs = 0;
    int usecs = 0;
};

struct cvn_peer_t {
    corvane_t *gn = nullptr;
    cvn_peer_state_t state = CVN_PEER_STATE_PROSPECT;
    nng_mtx *state_lock = nullptr; // taken alone or inside the node's state_lock
    cvn_peer_info_t url_info;
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    cvn_time_t last_sent;
    cvn_time_t last_received;
};

struct cvn_pn_flag_t {
    int32_t nodeid = 0;
    int flags = 0;
    time_t sent_at = 0;
};

struct cvn_pn_entry_t {
    int32_t nodeid = 0;
    std::vector<cvn_pn_flag_t> flags;
    double p = 0;
    double n = 0;
};

struct cvn_pn_t {
    std::string name;
    std::vector<cvn_pn_entry_t> entries;
};

struct corvane_t {
    cvn_peer_info_t url_info; // own URL, node id and key pair
    std::string listen_url;
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    nng_listener listener = NNG_LISTENER_INITIALIZER;
    nng_aio *read_aio = nullptr;
    nng_thread *loop_thread = nullptr;
    cvn_state_t state = CVN_STATE_RUNNING;
    // Lock order: state_lock before pn_lock. state_lock guards the state, the
    // peer list, every peer and the replay stamps; exit_lock is held by the
    // worker for its whole life.
    nng_mtx *state_lock = nullptr;
    nng_mtx *exit_lock = nullptr;
    nng_mtx *pn_lock = nullptr;
    nng_cv *wake = nullptr; // on state_lock: ends the worker's pause at shut-down
    bool worker_held = false; // tests drive the steps themselves
    std::vector<cvn_peer_t *> peers;
    std::vector<cvn_pn_t> pns;
    cvn_counter_cb_t counter_cb = nullptr;
    std::string secret; // empty: unauthenticated cluster
    int max_skew = CVN_MAX_SKEW_DEFAULT;
    uint64_t last_stamp_sent = 0;
    std::map<std::string, uint64_t> last_stamp_in; // per sender URL
    long auth_drops = 0;
};

namespace corvane {

// Appends the CREDIT fields due to the peer (worker, state_lock held).
void peer_add_credit(cvn_peer_t *peer, corvane_t *gn, time_t now, std::string &msg);
// Merges a CREDIT field from the sender (receive thread, state_lock held).
void handle_field_credit(corvane_t *gn, cvn_peer_t *sender, const unsigned char *payload,
                         size_t len);
// state_lock held
void set_counter_locked(corvane_t *gn, const cvn_counter_value_t *value);
void free_counters(corvane_t *gn);
int32_t get_i32(const unsigned char *p);
double get_f64(const unsigned char *p);

} // namespace corvane

#endif
